// A device's write-back error, on demand: the next fdatasync of the process
// fails with EIO (as the system reports such an error, once), and later ones
// run as usual. Test binaries take this fdatasync in place of the system's.
#pragma once

void FailNextSync();
