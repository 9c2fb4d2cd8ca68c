// Stand-in for the desktop shell's `run`, linked with the real process entry so that a test can
// see what the entry hands over.

#include <cstdio>
#include <cstdlib>

#include "run.h"

void run(appctx::ApplicationContext context, DesktopConfig config) {
  auto page = context.start_page();
  std::printf("config %s|%s|%s\n", config.app_slug.c_str(), config.product_name.c_str(),
              config.data_dir_name.c_str());
  std::printf("identifier %s\n", context.identifier().c_str());
  std::printf("version %s\n", context.version().to_string().c_str());
  std::printf("page %zu\n", page ? page->size() : 0);
  std::printf("pubkey %s\n", context.updater.pubkey.c_str());
  std::fflush(stdout);
  std::exit(0);
}
