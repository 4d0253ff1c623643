// Filled in by its component's work.
