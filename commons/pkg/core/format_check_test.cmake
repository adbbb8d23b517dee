# Compiles small uses of the formatter whose format text does not match its
# arguments and expects each to stop at the format check with its message.
# One matching use must compile, so that a harness that fails for another
# reason (a missing include, a wrong flag) cannot pass.
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<top of the tree> -DWORK_DIR=<scratch>
#         -P format_check_test.cmake

# Pairs: the expression, then the text the compiler's message must hold.
set(cases
  [[Format("%d %s", 1)]]                      [[more verbs than arguments]]
  [[Format("%d", 1, 2)]]                      [[more arguments than verbs]]
  [[Format("%d", std::string("x"))]]          [[verb does not take]]
  [[Format("%s", 42)]]                        [[verb does not take]]
  [[Format("%f", 1)]]                         [[verb does not take]]
  [[Format("%t", 1)]]                         [[verb does not take]]
  [[Format("%d", true)]]                      [[verb does not take]]
  [[Format("%w", 3)]]                         [[verb does not take]]
  [[Format("%d", std::vector<std::string>{})]] [[verb does not take]]
  [[Format("%*d", std::string("x"), 1)]]      [[takes an integer]]
  [[Format("50%, done")]]                     [[unknown verb]]
  [[Format("%y", 1)]]                         [[unknown verb]]
  [[Format("trailing %")]]                    [[without a verb]]
  [[Errorf("%v: %w", std::string("a"))]]      [[more verbs than arguments]]
  [[Errorf(kNotExist, "%s", 1.5)]]            [[verb does not take]]
  [[FormatEscaped("%q %q", std::string("a"))]] [[more verbs than arguments]]
  [[log::DefaultLogger()->Infofc(Context::Background(), "%d items", std::string("3"))]]
                                              [[verb does not take]]
  [[log::DefaultLogger()->Errorfc(Context::Background(), "failed: %v")]]
                                              [[more verbs than arguments]]
)
set(good [[Format("%s %5d %-3v %q %x %.2f %t %T %w %c %%", std::string("a"), 1, 2, "q", 255,
                 1.5, true, 1, Error("e"), 'c') +
          Format("%*d", 3, 1) + Format(RuntimeFormat("%d"), std::string("x")) +
          Errorf(kNotExist, "%v: %w", std::vector<int>{1}, Error("e")).Message()]])

# All bad cases go into one file, each in a function of its own, so that one
# compiler run reports them all; its messages are then split by function.
file(MAKE_DIRECTORY ${WORK_DIR})
set(prelude "#include <string>
#include <vector>
#include \"commons/pkg/core/format.h\"
#include \"commons/pkg/log/logger.h\"
namespace vantora {
")
function(compile name body out_rc out_text)
  file(WRITE ${WORK_DIR}/${name}.cc "${prelude}${body}}  // namespace vantora\n")
  execute_process(COMMAND ${CXX} -std=c++23 -fsyntax-only -I${SOURCE_DIR} ${WORK_DIR}/${name}.cc
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

set(failures 0)
compile(good "void Good() { (void)(${good}); }\n" rc text)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "a matching use does not compile:\n${text}")
  math(EXPR failures "${failures} + 1")
endif()

list(LENGTH cases n)
math(EXPR last "${n} - 1")
set(body "")
foreach(i RANGE 0 ${last} 2)
  list(GET cases ${i} expr)
  string(APPEND body "void Case${i}() { (void)(${expr}); }\n")
endforeach()
compile(bad "${body}" rc text)
# The compiler's messages, one block per function it complains about.
string(REGEX REPLACE "In function [^\n]*Case([0-9]+)\\(\\)" "@@\\1@@" text "${text}")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET cases ${i} expr)
  list(GET cases ${j} expected)
  string(FIND "${text}" "@@${i}@@" at)
  if(at LESS 0)
    message(SEND_ERROR "compiles, but should not: ${expr}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  string(SUBSTRING "${text}" ${at} -1 block)
  string(REGEX REPLACE "^@@[0-9]+@@([^@]*).*" "\\1" block "${block}")
  if(NOT block MATCHES "FormatCheckFailed" OR NOT block MATCHES "${expected}")
    message(SEND_ERROR "fails, but not at the format check (\"${expected}\"): ${expr}\n${block}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} format check case(s) failed")
endif()
