// Carries the shared test precompiled header.
