/* The one place that calls main: C++ may not, so as in any C library the
 * call lives in a C start-up file. */

int main(int argc, char **argv);

int CallMain(int argc, char **argv) { return main(argc, argv); }
