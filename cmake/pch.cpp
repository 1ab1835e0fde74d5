// Empty: the source a precompiled header is built with.
