// Removed once the engine sources land.
