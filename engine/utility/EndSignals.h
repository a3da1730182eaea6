#pragma once
// SIGTERM (a logout or shutdown), SIGINT and SIGHUP taken by the program
// rather than ending the process where it stands: the handler only records
// the signal and writes its number to a pipe, so that the program can stop
// what it writes (the file being written ends whole or is removed) and then
// end as the signal would have ended it.

// Installs the handler for the three signals (once; later calls do nothing).
void CatchEndSignals();
// The pipe's end to read the numbers from (one byte per signal received,
// non-blocking), -1 before CatchEndSignals or when it failed.
int EndSignalsReadFd();
// The first end signal received, 0 while none was.
int ReceivedEndSignal();
// Ends the process as the signal's default action does (the status a parent
// sees is that of the signal), its descriptors let go first.
[[noreturn]] void EndBySignal(int number);

// At the process's end, nothing more to write: every descriptor but the
// standard ones is closed and those are pointed at /dev/null, except block
// devices while a reader task outlives the process (the last close of a
// device whose reads hang waits for them: the task makes it, not the
// process, whose end then waits for nothing). The windows' connection, the
// files written and a pipe a caller reads to its end go at once.
void LetGoOfDescriptors();
