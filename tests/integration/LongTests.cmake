# Tests that wait on the real clock for whole minutes (a reservation's start and end) need more than the
# default bound.
set_tests_properties(ReservationsTest.AReservationRunsItsStepsAndKeepsOthersOut PROPERTIES TIMEOUT 300)
# The multicluster tests run three clusters of real daemons at once: one at a time, with a longer bound.
set_tests_properties(MultiClusterFormTest.TheMainMarksBothLocalsUpOnceTheStanzasAreRead
                     ScaleAcrossRunTest.AJobOfALocalStartsWhileTheMainStandsStill
                     ScaleAcrossRunTest.ANodeTwoJobRunsOneTaskOnEachLocalAndEndsCompletedEverywhere
                     ScaleAcrossWaitTest.ANodeThreeJobWaitsForResourcesAndStartsOnceTheThirdMachineComes
                     ScaleAcrossWaitTest.ALocalWhoseCentralManagerIsKilledCostsOneTimeOutAndComesBack
                     DistributionRunTest.AScaleAcrossJobReachesEachLocalUnderItsOwnIdAndTheMainHearsOfBoth
                     DistributionRunTest.ACopyThatCannotBeDeliveredIsReportedAndMayBeSentAgain
                     DistributionRunTest.AScheddServesClusterCodesOnlyToAnotherMembersHosts
                     PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE LABELS "integration;cluster")
set_tests_properties(OxmovejobTest.AnAdministratorMovesAnIdleJobWhereItRunsAndRefusalsChangeNothing
                     OxmovejobTest.AMoveThatCannotReachTheTargetsInboundScheddLeavesTheJobIdleAtHome
                     PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE LABELS "integration;cluster")
set_tests_properties(ClusterRoutingTest.ACommandOfOneClusterActsOnTheClusterItNames
                     PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE LABELS "integration;cluster")
