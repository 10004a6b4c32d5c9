# Read by CTest after the discovered tests are defined. The run of `pelmora` screenshots the
# whole test display: no other test may have a window on it meanwhile.
set_tests_properties(Pelmora.RunsAsTheReadmeSaysAndEndsCleanlyOnSigterm PROPERTIES RUN_SERIAL TRUE)
