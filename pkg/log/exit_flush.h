#pragma once
// Writing out the log file's buffer when the process ends without Sync:
// at a normal exit (return from main, exit) and at a fatal signal.

namespace sharesrv::log {

class RotatingFile;

// Makes `file` the one written out when the process ends; null forgets it
// (before the file is destroyed).
//
// At exit the buffer is written and later entries go straight to the file.
// At SIGABRT, SIGSEGV, SIGBUS, SIGFPE or SIGILL a handler writes out what
// the buffer holds without taking a lock (RotatingFile::WriteOutAtCrash),
// puts back the disposition the signal had before and raises it again, so
// the process ends as it would have (a core dump, or a sanitizer's report).
// Handlers and the exit hook are installed on the first call with a file.
void FlushAtExit(RotatingFile* file);

}  // namespace sharesrv::log
