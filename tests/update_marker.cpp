// A stand-in for the application's executable in update tests: writes its build's tag into
// the file named by its first argument.

#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  std::ofstream(argv[1]) << ZC_MARKER_TAG;
  return 0;
}
