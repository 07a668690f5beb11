# One fuzz_corpus_* test: a fresh scratch corpus, then the target over the seed corpus with the
# given options; fails when the target does (a crash, a leak, a sanitizer report, a hang).
#
# cmake -DTARGET=<executable> -DSCRATCH=<dir> -DCORPUS=<dir> "-DOPTIONS=<a|b|...>" -P run_corpus.cmake
string(REPLACE "|" ";" OPTIONS "${OPTIONS}")
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND "${TARGET}" ${OPTIONS} "${SCRATCH}" "${CORPUS}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${rc})")
endif()
