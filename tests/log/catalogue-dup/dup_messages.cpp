// Gatherer input only (never compiled): set 9 number 9 with two texts.
void a() { dprintfx(0x83, 9, 9, "one text\n"); }
void b() {
    dprintfx(0x83,
             9, 9,
             "another text\n");
    dprintfx(0x83, 9, 10, "fine\n");
}
