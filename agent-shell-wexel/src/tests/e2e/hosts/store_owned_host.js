// Stand-in host whose data store belongs to another process. It explains so on standard
// error and then gives a readiness record the launcher refuses; the launcher passes its
// reader's error text on unchanged, and that text names the marker through the key given twice.
'use strict';
console.error('StoreAlreadyOwnedError: store already owned by another process');
console.log('TAVRIX_HOST_READY {"StoreAlreadyOwnedError":1,"StoreAlreadyOwnedError":2}');
setInterval(() => {}, 1000);
