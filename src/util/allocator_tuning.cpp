// jemalloc settings compiled into every program that links it; the
// MALLOC_CONF environment variable can still change them.
//
// tcache_max: the largest allocation a thread keeps in its own cache. The
// default (32 KiB) is just below the record lists of one decoded trace (a
// 100-span trace's span list takes some 35-45 KiB), so every trace would
// take those from the shared arena and give them back; 128 KiB keeps them
// per thread. The cost is bounded: a few cached blocks per size class and
// thread.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "tcache_max:131072";
}
