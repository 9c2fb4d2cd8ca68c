// Stand-in host that never becomes ready: it keeps running and says nothing.
'use strict';
setInterval(() => {}, 1000);
