// Stand-in host that never becomes ready: it keeps running and says nothing.
'use strict';
require('./watch_parent');
setInterval(() => {}, 1000);
