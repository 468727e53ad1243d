# Read by ctest after the discovered tests. ctest starts the costliest tests first, but a
# fresh clone has no timings of earlier runs: these rough costs (seconds) keep the long
# waits from forming the tail of a parallel run. PROCESSORS marks the tests that keep a
# core busy (a browser, a reader process, floods, kill loops), so that the waiting tests
# fill the other slots and the busy ones do not crowd each other.
# ctest ignores a name that no longer exists: rename here too when renaming a test.
set_tests_properties(
  RecognizerFaultTest.PongsStopAndTheKeepAliveClosesTheConnection
  OutboundFaultTest.UpdateCheckAndAccountCallsAgainstAServerThatNeverAnswers
  PROPERTIES COST 34)
set_tests_properties(
  EngineRecovery.AQuietPeerThatAnswersPingsIsNotLost
  EngineRecovery.ALostGapConnectionLeavesWhatItHadNotCoveredToTheNext
  PROPERTIES COST 20)
set_tests_properties(
  EngineRecovery.GivesUpOnlyWhenRetryingCannotHelp
  LostConnectionEndToEnd.GivingUpStopsTheRecordingAndKeepsTheTranscript
  EngineRecovery.EveryWayOfLosingTheConnectionLosesNoAudio
  EngineFailedStart.EveryFailureWaitsTheFullTimeAndReportsItsText
  RecognizerFaultTest.ManagedProxyThatNeverAnswersTheHandshake
  PROPERTIES COST 17)
set_tests_properties(
  VocabularyEndToEnd.MaskAndReplacementsReachEveryConsumerPreviewsIncluded
  RecogniserVocabulary.AListTheRecogniserGivesUpOnIsDroppedUntilItChanges
  PROPERTIES COST 6)
set_tests_properties(
  ModelHub.AnUnreachableHubSaysHowToUseAFolderInstead
  DescriptorExhaustionTest.AcceptLoopsBackOffAndRecover
  AccountProxyTest.TransportFailuresAreBadGatewayWithTheirText
  ControllerUpdatesTest.SilentServerTimesOut
  CaptionTimelineEndToEnd.GivingUpCompletesTheLiveFiles
  LostConnectionEndToEnd.ReportedOnceRestoredOnceAndNoAudioLost
  RecogniserLinkEndToEnd.StatusReadsConnectingUntilTheConnectionIsReady
  RecogniserLinkEndToEnd.SessionEndKeepsTheWordsStillOnTheirWay
  EngineStream.ManagedHandshakeThenProxyMessages
  TranslationEndToEnd.OriginalsUnchangedAndTranslationsInTheirOwnFeedMessagesAndFiles
  TranslationEndToEnd.AHungTranslatorHoldsNoOriginalUpAndItsFinalsComeOutUntranslated
  PROPERTIES COST 10)
set_tests_properties(
  FanOutFaultTest.ClientsThatStopReadingAreDroppedOthersKeepReceiving
  SettingsDurabilityTest.SigkillDuringSavesLeavesAWholeFileAndNoLeftovers
  PROPERTIES COST 25 PROCESSORS 2)
set_tests_properties(
  YamlReaderTest.ReadsWhatTheReferenceLoaderReads
  CaptionFileReaders.FfmpegAndChromiumReadWhatWasWritten
  DisplayFeed.SlowClientIsDroppedWhileOthersKeepReceiving
  LiveCaptionFilesKill.SigkillLeavesFilesBothReadersReadWithAllButTheLastCue
  PROPERTIES COST 12 PROCESSORS 2)
# Timed against a bound the program promises (a stop or shutdown within 2 s): two slots, so
# that a crowded machine does not stretch the measured time.
set_tests_properties(
  ShutdownFaultTest.ASignalEndsTheProcessWithinTwoSecondsWhateverItWaitsFor
  EngineThreads.AStopWithdrawsAPendingStartAtOnce
  EngineThreads.AFailureEscapingTheConversationEndsItOnce
  ControllerThreads.ShutdownWithdrawsAPendingStart
  ControllerThreads.ShutdownAbandonsRelayPostsAndJoinsTheWorkers
  PROPERTIES PROCESSORS 2)
# The real OBS, headless, streaming for a few seconds: about a core for half a minute.
set_tests_properties(
  ObsLiveStream.FollowsARealObsStreamAndTheCaptionsAreInTheVideo
  PROPERTIES COST 25 PROCESSORS 2)
# Local mode runs Whisper on real speech: two slots each.
set_tests_properties(
  LocalMode.MinutesOfSilenceAndNoiseGiveNoCaption
  LocalMode.ANewInstallationCaptionsEachSentenceOnceInOrderOnEveryConsumer
  LocalMode.VocabularyTermsSpellANameTheModelOtherwiseMisspells
  OnDeviceEngine.EverySentenceIsOneFinalInOrderWithPreviewsBeforeItAndNothingInThePauses
  OnDeviceEngine.AMachineTooSlowForItsModelsGetsEveryFinalLateAndInOrderAndNoPreviews
  PROPERTIES COST 40 PROCESSORS 2)
set_tests_properties(
  LocalMode.AStopInMidSentenceHasThatSentenceInTheTranscriptWhenTheStopAnswers
  LocalModeFailures.AShutdownDuringADownloadIsQuickAndTheNextStartResumesIt
  OnDeviceEngine.ALongUtteranceIsCommittedInPiecesWithEveryWordOnceAndInOrder
  PROPERTIES COST 15 PROCESSORS 2)
# The speech model against the reference: a first run fetches the model and runs the
# reference (about a minute), then each test decodes every clip on two threads.
set_tests_properties(
  DecodingAgainstReference.GreedyTokenIdsAreIdenticalOnEveryClip
  DecodingAgainstReference.BeamSearchTextIsTheReferencesOnAllButOneClip
  DecodingAgainstReference.Int8KeepsTheWordErrorRateOfFloat32WithinHalfAPoint
  DecodingAgainstReference.SilenceAndNoiseAloneGiveNoText
  PROPERTIES COST 30 PROCESSORS 2 TIMEOUT 900)
set_tests_properties(
  ModelAgainstReference.FeaturesAreWithin1e4OfTheReferenceOnEveryClip
  ModelAgainstReference.EncoderOutputIsWithinFloat32RoundingOfTheReferenceOnEveryClip
  DecodingAgainstReference.TheStartSequenceIsTheReferences
  PROPERTIES COST 10 PROCESSORS 2 TIMEOUT 900)
# The real whisper-tiny model on two threads, and two models at once.
set_tests_properties(
  WhisperTiny.GreedyDecodingGivesTheSpokenWordsInEitherComputeType
  WhisperTiny.Int8StaysCloseToFloat32
  WhisperTiny.OneLoadServesEveryHandleAndTwoThreadsRunTwoModelsAtOnce
  WhisperTiny.AShortWindowGivesAShortContext
  PROPERTIES COST 8 PROCESSORS 2)
