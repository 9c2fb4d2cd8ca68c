// Stand-in host that fails before readiness: one line on standard error, exit code 3.
'use strict';
console.error('fatal: cannot open the data store');
process.exit(3);
