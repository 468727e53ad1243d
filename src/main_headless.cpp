// Placeholder entry point; the launcher lands with the foundation.
int main() { return 0; }
