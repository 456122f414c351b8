// Filled in with the synthetic cloud generator.
