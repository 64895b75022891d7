// Program entry (filled in by the shell layer).
int main() { return 0; }
