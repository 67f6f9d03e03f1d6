// libnexel.so carries the core whole; this file only gives the target a source.
