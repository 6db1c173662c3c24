/*
 * The process exit code is whatever run() returns.
 */
#include "run.hpp"

int main() { return tessaline::desktop::app::run(); }
