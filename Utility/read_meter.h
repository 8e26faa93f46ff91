#pragma once
// A process-wide count of the bytes read from sources (device nodes and image files), for
// the speed that progress displays show: what the device delivers, not how far a scan has
// got through its logical units.

namespace j8 {

// Adds bytes that a read returned. Safe from any thread.
void count_bytes_read(unsigned long long bytes);
// Every byte counted since the program started.
unsigned long long bytes_read_from_sources();

}  // namespace j8
