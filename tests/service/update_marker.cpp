// A stand-in for the application's executable in update tests: writes its build's tag, then
// each further argument on a line of its own, into the file named by its first argument.

#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  std::ofstream out(argv[1]);
  out << ZC_MARKER_TAG;
  for (int i = 2; i < argc; ++i) {
    out << '\n' << argv[i];
  }
  return 0;
}
