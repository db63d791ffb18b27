# Which tests of each integration suite also run on the drivers' loaded PE32+
# images (CMakeLists.txt registers them as "image.<suite>.<test>", label
# "image"): IMAGE_RUN_<folder> is the gtest filter. Everything not listed
# here runs on the linked-in code only.
#
# Left out, by reason:
#   context   the test reads or sets the linked-in driver's context (gStore,
#             gFlags, gTuning, gPlatform, ...) or calls lower-layer functions
#             on it; a loaded driver keeps that state inside its image, where
#             only the tables reach.
#   campaign  a long damage, fault or power-cut campaign: thousands of boots,
#             each a fresh image load; the code under test is the same, and
#             the campaign itself reads the context to judge each case.
#   smram     the test pins the largest area the platform boots, which the
#             image's own pages in SMRAM (about 200 KiB) make smaller.
string(JOIN ":" IMAGE_RUN_startup  # campaign (DamageMatrix); context
       "DamageMatrix.*"
       "CommBuffer.FlagRequestsAndReadyToLockOrdering"
       "DriverEntry.FreshMachineBootsIntoAUsableStoreAndPublishesEveryService"
       "HandOverHardening.ShortHandOverHobCountsAsNoHandOver"
       "OutsideSmm.*"
       "Mirroring.EachWriteCopiesTheStoresItMayHaveChanged"
       "PlatformEvents.ExitBootServicesAndReadyToLockReachTheDriver"
       "SetVariableEntries.OnlyTheSmmVariableProtocolIsATrustedSource"
       "StartUp.NvramRegionIsKeptOnlyWhenBothAreasFitInIt"
       "StoreImport.NvramRegionIsKeptOnlyWhenItHoldsBothAreas"
       "StoreImport.SmallHandOverAreaStaysInsideItsArea"
       "StoreImport.WithoutHandOverTheMainStoreLivesInMemoryAndStartsAsTheBootCopy")
set(IMAGE_RUN_startup "*-${IMAGE_RUN_startup}")
set(IMAGE_RUN_comm "*")  # all
set(IMAGE_RUN_entry "*")  # all
set(IMAGE_RUN_write "*")  # all
set(IMAGE_RUN_auth_e2e "*")  # all
string(JOIN ":" IMAGE_RUN_auth  # context
       "ModeChanges.AuditAndDeployedModeRefuseTheChangeButKeepThePkWrite"
       "ModeChanges.TheBootTimeCopiesFollowTheModeWrites"
       "ModeVariableGuard.CreatedOnceDuringThePreBootPhaseThenReadOnly"
       "SecureBootEnrolment.FromAFreshPlatformThroughUserModeAndBackToSetupMode"
       "ModeState.WithoutSecureBootSetupAuthenticatedWritesStayUnsupported"
       "SecureBootStartUp.AServiceInstalledBeforeTheDriverIsBoundAtStartUp"
       "SecureBootStartUp.TheReferencePlatformBindsTheServiceWhenItIsInstalled"
       "VendorKeys.ClearedOnceByAnUnlockedKeyWriteInUserMode"
       "VendorKeys.OsRecoveryOrderUnderTheUnlockIsAKeyWriteWithoutAModeChange"
       "VendorKeys.TheSameUnlockedWriteInSetupModeLeavesThemTheVendors"
       "WorkPoolStartUp.IsAllocatedInSmramWithItsHeader")
set(IMAGE_RUN_auth "*-${IMAGE_RUN_auth}")
string(JOIN ":" IMAGE_RUN_policy  # context
       "VcpcHandler.AnEmptyTableDumpsNothing"
       "VcpcHandler.DumpsAroundThePageBoundary"
       "VcpcHandler.HeaderErrorsAnswerInTheResultField"
       "Booted.ExactNameBeatsWildcardsWhichBeatTheNamelessPolicy"
       "Booted.DumpArgumentsAndTheProtocolRecord"
       "Booted.FewerWildcardsWinAndEqualPrioritiesKeepTheFirst"
       "Booted.LockOnVarStateLocksOnlyWhileTheStateByteHoldsTheValue"
       "Booted.RequestToLockAnswersForWhatAlreadyCoversTheVariable"
       "Booted.SizeAndAttributeRulesSpareDeletions"
       "Booted.StartUpLocksTheHardwareErrorAndPeiVariableNames"
       "Booted.TheSameNameTwiceIsAlreadyStartedAndTheTableGrowsKeepingOrder"
       "PolicyStartUp.TheEngineIsSetUpBeforeTheStoresAndOutlivesAFailedHandlerRegistration"
       "PlatformPolicies.TheMachineConfigurationRegistersPoliciesBeforeReadyToLock")
set(IMAGE_RUN_policy "*-${IMAGE_RUN_policy}")
string(JOIN ":" IMAGE_RUN_properties  # context
       "MemoryOverwrite.EveryLockTransition"
       "MemoryOverwrite.ReadyToLockCreatesBothVariablesUnlocked"
       "MemoryOverwrite.TheKeyIsClearedAfterEveryComparison"
       "MemoryOverwrite.NoCopyOfTheKeyStaysInSmmMemory"
       "MemoryOverwrite.ARefusedLockWriteLeavesTheLockAsTheCallerWasTold"
       "VariableProperties.ArgumentChecksComeBeforeTheRegistrationState"
       "VariableProperties.SettingAgainReplacesTheOneEntry"
       "CheckHandlers.TheNinthRegistrationGrowsTheTableAndKeepsTheOrder"
       "CheckHandlers.AFailedGrowthLeavesTheTableAsItWas"
       "PlatformRegistrations.TheMachineConfigurationRegistersPropertiesAndHandlers")
set(IMAGE_RUN_properties "*-${IMAGE_RUN_properties}")
string(JOIN ":" IMAGE_RUN_protections  # context (gNvLock, the linked-in SettingFieldTable rows)
       "NvLock.TheFeatureSwitchOffRefusesPasswordsAndLeavesTheMailboxAlone"
       "NvLock.APasswordCannotBeSetWhileLocked"
       "NvLock.ThreeWrongOffersWhileLockedShutTheDoorUntilReset"
       "NvLock.AWrongOfferWhileUnlockedLocksWithoutCounting"
       "NvLock.AnOfferOfZeroUnitsNeverMatchesAnEmptyField"
       "NvLock.WithoutAPasswordOnlyTheSettingsUnlockValueUnlocks"
       "NvLock.TheArmedFilterWhileLocked"
       "NvLock.TheTablesArePublishedForOtherSmmCode"
       "NvLock.AtRunTimeTheSmmSideLocksAndStopsReadingTheMailbox"
       "NvLock.RuntimeSetupGuardRefusesUntrustedWritersAfterBootServices"
       "NvLock.NoPasswordByteStaysInSmramStatusCodesOrTheRunTimeCopies"
       "NvLock.TheNotificationsLockAndUnlock"
       "NvLock.TheBootTimeSideRegistersItsNotificationsOnce"
       "SettingOverride.FieldsOfTheServiceReplaceTheStoredBytes"
       "SettingOverride.OutsideSmmThereIsNoService"
       "SettingChange.ASuccessfulWriteHandsEachFieldInsideItToTheService")
set(IMAGE_RUN_protections "*-${IMAGE_RUN_protections}")
string(JOIN ":" IMAGE_RUN_core_tune  # context
       "TuningHandler.SiblingThreadsPresentStaysSet"
       "TuningHandler.SiblingThreadsSkipOddPerformanceThreads")
set(IMAGE_RUN_core_tune "*-${IMAGE_RUN_core_tune}")
string(JOIN ":" IMAGE_RUN_tool  # context (the refusal reasons); smram
       "AuthSet.EveryAuthenticatedRefusalSaysWhy"
       "HonestResults.EveryRefusalSaysWhy"
       "HonestResults.TuneSaysWhenItRanWithZeroSettings"
       "HonestResults.CreateKnowsTheLargestAreaThePlatformBoots")
set(IMAGE_RUN_tool "*-${IMAGE_RUN_tool}")
