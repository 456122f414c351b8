// Sources of the driver are added here as they are written.
