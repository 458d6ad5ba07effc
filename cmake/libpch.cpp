// Carries the shared library precompiled header.
