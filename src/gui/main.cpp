// Temporary: replaced by the main-window work.
int main() { return 0; }
