// Allocator entry points; filled in with the heaps.
