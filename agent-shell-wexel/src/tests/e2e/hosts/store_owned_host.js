// Stand-in host whose data store belongs to another process: it says so on standard error and
// exits, as a real host does. The launcher appends that line to its failure text.
'use strict';
console.error('Error: StoreAlreadyOwnedError: the data store is used by another process');
process.exit(1);
