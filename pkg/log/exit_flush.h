#pragma once
// Writing out the logger's pending entries when the process ends without
// Sync: at a normal exit (return from main, exit) and at a fatal signal.

namespace sharesrv::log {

class OutputQueue;
class RotatingFile;

// Makes `file`, fed by `queue`, the log file written out when the process
// ends; nulls forget them (before they are destroyed).
//
// At exit the queue is written out on the exiting thread, the file's
// buffer too, and later entries go straight to the file. At SIGABRT,
// SIGSEGV, SIGBUS, SIGFPE or SIGILL a handler, taking no lock, stops the
// queue's writer, writes out what the file's buffer holds
// (RotatingFile::WriteOutAtCrash), then what the queue had not handed on,
// puts back the disposition the signal had before and raises it again, so
// the process ends as it would have (a core dump, or a sanitizer's report).
// Handlers and the exit hook are installed on the first call with a file.
void FlushAtExit(RotatingFile* file, OutputQueue* queue);

// Makes `queue`, the standard-output queue (it lives for the process),
// written out at exit. No signal handler: standard output has no buffer of
// its own, and its queue is normally empty within microseconds.
void FlushStdoutAtExit(OutputQueue* queue);

}  // namespace sharesrv::log
