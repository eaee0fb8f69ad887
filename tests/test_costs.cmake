# Read by ctest after the discovered tests of this directory: the longest of
# them, with the seconds they take on a plain build, so that a parallel run
# starts them first rather than leaving one of them to run alone at its end.
set(_parvel_long_tests
    "BodyOverTheWire.AClientThatStallsMidBodyIsGivenUpAfterTenSeconds" 10
    "LoopAnswers.AReaderStalledPastTheSendTimeoutGetsAFailedSendAndAPrefixNeverAHole" 8
    "LoopAnswers.ASlowReaderThatReadsToTheEndGetsTheWholeAnswerAndItsAccessLine" 5
    "LoopPins.ABodyWaitingForRoomIsNotCutByTheBodyWait" 4
    "Framing.DisplacedConnectionsAreToldInOneLineASecond" 4
    "ServerLoop.TrickleReaderIsCutAtTheConnectionDeadlineWhileTheOthersAreServed" 3
    "LoopPins.TheIdleTimeDoesNotCountAgainstTheNextRequest" 3
    "LoopPins.WithNoBudgetTheDeadlineCutsAClientThatNeverReadsBeforeTheSendTimeout" 3
    "LoopPins.AFailedDrainOrSendClosesAKeptConnection" 3)
list(LENGTH _parvel_long_tests _parvel_count)
math(EXPR _parvel_last "${_parvel_count} - 1")
foreach(_parvel_at RANGE 0 ${_parvel_last} 2)
  math(EXPR _parvel_cost_at "${_parvel_at} + 1")
  list(GET _parvel_long_tests ${_parvel_at} _parvel_name)
  list(GET _parvel_long_tests ${_parvel_cost_at} _parvel_cost)
  set_tests_properties("${_parvel_name}" PROPERTIES COST ${_parvel_cost})
endforeach()
