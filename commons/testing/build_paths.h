// Where this build's source tree, build folder and programs are, for the
// tests that run a program or read a file of the tree.
//
// Each test program gets its own definitions from one source the build
// generates (vantora_test_paths() in cmake/VantoraTargets.cmake) instead of
// compile definitions on every source: a checkout in another folder then
// differs in that one file, and every other source of the program is
// still a compiler cache hit. A test that reads a path its program was not
// given fails to link.
#ifndef VANTORA_COMMONS_TESTING_BUILD_PATHS_H_
#define VANTORA_COMMONS_TESTING_BUILD_PATHS_H_

namespace vantora::testing {

// The top of the source tree and of the build folder: every test program.
extern const char* const kSourceDir;
extern const char* const kBinaryDir;
// The service program and the platform stand-in of this build.
extern const char* const kVantoraProgram;
extern const char* const kStandinProgram;
// The cmake and git the build was configured with.
extern const char* const kCmakeProgram;
extern const char* const kGitProgram;

}  // namespace vantora::testing

#endif  // VANTORA_COMMONS_TESTING_BUILD_PATHS_H_
