// jemalloc's options, built into the binaries that link jemalloc (the
// service; rpc_bench to measure it): jemalloc reads this symbol when it
// starts, before any environment setting (MALLOC_CONF still overrides it).
//
// Freed memory goes back to the system within about 2 s of being freed, so
// the resident size falls back after a burst instead of staying at its
// peak: freed pages are advised free (MADV_FREE) over dirty_decay_ms and
// then returned (MADV_DONTNEED) over muzzy_decay_ms, and the background
// thread does it while the process is idle too (without it jemalloc purges
// only when its arenas are used). jemalloc's defaults are 10 s each and no
// background thread.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:1000";
}
