# ctest starts the tests it knows to be long first, so that none is left running alone at the end
# of a suite; a new build knows none and would start them in the order they are listed. Until
# ctest has measured its own (Testing/Temporary/CTestCostData.txt, which it rewrites after every
# run), it starts from these: the seconds the longest tests took in a clean build of each
# platform. A name no test has any longer is ignored.
if(WIN32)
  # Measured on a busy machine (load average 40 to 55), where the order matters most.
  set(ZIB_LONG_TESTS
    WrapperEnds.WhatTheTurnOfAKilledWrapperLeftIsEndedByWhoeverLooksNext=70
    WrapperEnds.AFewSecondsOfAPerchThatCannotBeWrittenCostTheAgentNothing=60
    WrapperEnds.AStopRequestEndsTheTurnWithItsProcessesAndTakesThePsycheOffline=50
    WrapperEnds.APerchThatStaysBrokenEndsTheWrapperAsACrashThatTheSpineRevives=45
    Delivery.AStalledListenerCostsABoundedWriteThenTheSpool=64
    PerchCli.RepairingARunningPollsDamagedSpoolLosesNothing=40
    Messaging/StoppedStream.NothingSentIsLost/ZibStop=55
    Messaging/StoppedStream.NothingSentIsLost/StopRequest=53
    FileLock.CountsOfSeveralProcessesAndThreadsAddUp=51
    MessagingRoad.SetupLiveSendStopSpoolRestartAndHookBlock=50
    BadRecords/HostileRecords.NoCommandDiesOfIt/ParentPid400Digits=47
    BadRecords/HostileRecords.NoCommandDiesOfIt/ByteOrderMark=46
    BadRecords/HostileRecords.NoCommandDiesOfIt/Pid400Digits=45
    BadRecords/HostileRecords.NoCommandDiesOfIt/NumberOutOfRange=45
    SessionStartRoad.NoReorientationFallsThroughToPlainResumeBlocks=40
    HookDeliveryCli.HooksThatMustNotDeliverLeaveTheRowsWaiting=40
    EchoCadenceE2e.SelfIdlePastTheWindowGivesThePsycheExactlyOneBrief=39
    LiveCli.AnIdWithNoRoomForItsPsycheIsRefusedBeforeAnythingIsWritten=38
    PerchCli.DoctorFindsAndRepairsDamagedSpoolsAndRegistry=37
    LiveCli.ContextCommandsWorkOnTheAgentsFiles=36
    WrapperLoop.HungClaudeRunIsEndedWithItsChildrenAndTheLoopGoesOn=35
    OrphanE2e.SelfWhoseClaudeProcessDiedGetsItsPsycheSignedOffWithAFinalTurn=35
    LiveCli.SpineRevivesADeadPsycheOnlyOnItsTouchsReport=33
    LiveCli.ListShowsLiveAgentsByMode=33
    BadRecords/HostileRecords.NoCommandDiesOfIt/DeepNesting=33)
else()
  set(ZIB_LONG_TESTS
    Storm.TeardownsWithTheSpoolLockedLoseNothing=25
    host.HostAnswers.TimeLimitEndsTheRunAndWhatItStarted=18
    Storm.PollKilledAgainAndAgainLosesNothing=13
    CleanupRace.ASpooledMessageOutlivesTheCleanUpOfItsWorkerPerch=11
    LiveLifecycle.StartOrForkRacedWithBootSpineOnAFreshIdOneWinsTheOtherRefuses=10
    host.WrapperEndsHost.ToolProcessesOfATurnEndWithTheirWrapper=10
    host.HostAnswers.PrintRunEndsWithWhatTheScriptSays=8
    host.SessionResumeHost.ALargeStoredContextIsCutAndTheOrphanWarningStillArrives=7
    host.PsycheWrapperHost.RealPsycheRepliesNotifiesAndTakesItsLeave=7
    host.PluginHost.TheWindowsFolderRunsItsHooksWithoutAShell=7
    host.PluginHost.SessionGetsItsLinesAndIsReorientedAfterClear=7
    host.ModelServerHttp.AnswersEveryFramingOnOneConnection=7
    host.HostTest.SummariserRunIsAcceptedAndItsBriefReachesThePsyche=7
    host.HostAnswers.SessionStartHookGetsItsPayloadAndAnEnvFileLaterCommandsRead=7
    host.HostAnswers.ResumeContinuesTheSessionAndClearStartsANewOne=7
    host.HostAnswers.ProgramsRunningClaudeByNameReachTheHostWithoutTheCallersSession=7
    host.HostAnswers.InstalledPluginsHooksRunInEveryLaterSession=7
    host.HostAnswers.ConcurrentSessionsEachGetTheirOwnScript=7
    host.HostAnswers.BashCallRunsInTheRunsEnvironmentAndItsOutputReachesTheModel=7
    host.HookDelivery.WaitingMessagesReachTheModelAtThePromptAndAtTheNextToolCall=7
    host.HookDelivery.AClaudeRunFromASessionsShellLeavesThatSessionsMessagesAlone=7
    WrapperLoop.HungClaudeRunIsEndedWithItsChildrenAndTheLoopGoesOn=6
    PerchCli.RepairingARunningPollsDamagedSpoolLosesNothing=6
    Messaging.AnUnwritableSpoolLosesNothingCountedAsDelivered=5
    EchoCadenceE2e.RequestFromTheSelfStartsASummariserFromAnyoneElseItIsJustAMessage=5
    LiveLifecycle.RacedStartsRevivesAndASpineReviveAlwaysLeaveOneWrapperAndStopLeavesNone=7
    Messaging.ASendToASpoolHeldLockedSaysWhyItFailed=6
    LiveCli.SpineAndTouchLoopSleepAndWatchEachOther=4
    ListenerTest.AMessageTheSpoolRefusesIsShownOrRefused=3)
endif()

set(zib_cost_data ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
if(NOT EXISTS ${zib_cost_data})
  # ctest's own form: a line per test (name, runs, seconds), then "---" and the tests that failed.
  set(zib_cost_lines "")
  foreach(entry IN LISTS ZIB_LONG_TESTS)
    string(REPLACE "=" " 1 " line "${entry}")
    string(APPEND zib_cost_lines "${line}\n")
  endforeach()
  file(WRITE ${zib_cost_data} "${zib_cost_lines}---\n")
endif()
