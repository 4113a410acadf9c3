// Removed when the class services land.
