# Fails unless the library's dynamic symbol table defines exactly the six exports.
# -DNM=<nm> -DLIBRARY=<path>
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
  list(APPEND found "${symbol}")
endforeach()
list(SORT found)
set(expected
  TresilMedia_CreateDornLiveAudioEmbedder
  TresilMedia_DestroyDornLiveAudioEmbedder
  TresilMedia_GetVersion
  _ZN11TresilMedia10GetVersionEv
  _ZN11TresilMedia27CreateDornLiveAudioEmbedderEPKcS1_PNS_17IEmbedderListenerEPPNS_22IDornLiveAudioEmbedderES1_
  _ZN11TresilMedia28DestroyDornLiveAudioEmbedderERPNS_22IDornLiveAudioEmbedderE)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n found: ${found}\n expected: ${expected}")
endif()
