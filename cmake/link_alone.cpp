// The program of the per-library link check (lib/CMakeLists.txt): the library under test is linked whole.
int main() { return 0; }
