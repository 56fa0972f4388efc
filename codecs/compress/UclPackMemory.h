#pragma once
// Work memory of the UCL packer. ucl_nrv2e_99_compress allocates its match
// finder's tables (three blocks of 256 KiB and a few small ones) on every
// call and frees them when it returns, so a database of many blocks mapped,
// cleared and faulted in those tables once per block. These allocation
// hooks keep the large blocks a thread frees and hand them back to the same
// thread's next request of the same size; a thread keeps at most four of
// them (about 1 MiB) until it ends. The packer clears what it uses itself,
// so its output does not change.

// Installs the hooks in the UCL library; once, after ucl_init and before
// the first call that allocates.
void UclInstallPackMemory();
