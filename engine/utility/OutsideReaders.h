#pragma once
// Device reads made by small tasks of their own beside the process, not by
// its threads. A read of a device that never answers waits in the kernel in
// a way nothing ends (direct reads, the release of the device at its last
// close), and a process does not end while one of its threads waits so: its
// end would wait for the device. A reader task shares the process's memory
// and descriptors but is not one of its threads, so the process ends at
// once whatever a read does; the task ends when its read returns (or, idle,
// within a moment of the process's end).
//
// The calls stand in for the system's aio_read, aio_error, aio_return,
// aio_suspend and aio_cancel on requests of one read each. Where such tasks
// cannot be made (another architecture, a sandbox that refuses them), every
// call goes to the system's own, which reads by threads of the process.
#include <aio.h>
#include <ctime>

namespace outsidereads {

int Read(aiocb* request);
int Error(const aiocb* request);
ssize_t Return(aiocb* request);
int Suspend(const aiocb* const list[], int count, const timespec* timeout);
int Cancel(int descriptor, aiocb* request);

// Whether reads are made by reader tasks here (decided at the first read,
// or now): not in a ThreadSanitizer build, nor where none can be made.
bool ReadsByTasks();

// Makes sure a reader task lives (one is made where none does), answering
// whether one does. Such a task shares the process's descriptors, so what
// the process leaves open at its end is closed by the last of them.
bool HoldDescriptorsPastTheEnd();

// Reader tasks that live now (0 where the system's reads are used).
int LiveReaders();

} // namespace outsidereads
