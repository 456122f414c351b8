// The service modules are added to measure_app as they are written.
