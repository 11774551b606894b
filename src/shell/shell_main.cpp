// Entry point and shell loop.
