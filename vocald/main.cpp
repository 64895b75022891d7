// Speech-server stand-in entry (filled in by its own work).
int main() { return 1; }
