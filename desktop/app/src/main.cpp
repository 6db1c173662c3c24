#include "run.hpp"

int main() {
  tessaline::desktop::app::run();
  return 0;
}
