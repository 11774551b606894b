// The engine's heaps.
