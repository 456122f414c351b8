// Filled in with the emulator launcher.
