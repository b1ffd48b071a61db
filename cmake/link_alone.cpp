// The program of the per-library link check (ox_link_alone, cmake/Oxbar.cmake): the library under test is linked whole.
int main() { return 0; }
