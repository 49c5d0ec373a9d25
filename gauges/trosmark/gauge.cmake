# trosmark carries no FileVersion or ProductVersion string.
add_gauge(trosmark NO_VERSION_NUMBER_STRINGS)
