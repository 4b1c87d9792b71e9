/*
 * Runs the program through run's no-argument form and returns its exit code.
 */
#include "shell/desktop.h"

int main() { return reelvane::run(); }
