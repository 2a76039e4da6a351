/*
 * Holds the description of the plug-in's parameters, meters and screens as one constant XML text.
 * Its parts refer to each other by id: variables name a scale or a struct, the widgets of the
 * workspaces name variables, and the settings entry "wm" instantiates the object "tresil". The
 * status bar reaches that entry through the path vu.settings.wm. A renamed id must therefore be
 * changed in each place that mentions it; "channels_name", for example, is declared under vu and
 * listed by two combos. Nothing in the code compares these names, so the compiler does not notice
 * a broken reference.
 */
#include "watermark/processing_description.h"

namespace watermark {

namespace {

// One element per line, one blank more per level, every element with its end tag. The
// positions of the tresil_status values are the status numbers, so 2 to 6 are held by
// entries this plug-in never reports.
constexpr char kDescription[] =
    R"xml(<process title="Tresil.NX" default_name="" preset_extension="wm">
 <defines></defines>
 <scales>
  <scale mode="float" id="dB" unit="dB" step="0.1" min="-6" max="6" precision="1" stepvminor="1" stepvmajor="2"></scale>
  <scale mode="bool" id="on" checked="On" unchecked="Off"></scale>
  <scale mode="string" id="string"></scale>
  <scale mode="int64" id="channelid" step="1" precision="0"></scale>
  <scale mode="enum" id="tresil_status">
   <value id="Off" name="Off"></value>
   <value id="NoDLL" name="Not available"></value>
   <value id="Unused2" name="Unused"></value>
   <value id="Unused3" name="Unused"></value>
   <value id="Unused4" name="Unused"></value>
   <value id="Unused5" name="Unused"></value>
   <value id="Unused6" name="Unused"></value>
   <value id="CreateFail" name="Failed creating"></value>
   <value id="Configure" name="Failed configuring"></value>
   <value id="BadChannel" name="Bad channel"></value>
   <value id="Initialize" name="Failed Initializing"></value>
   <value id="Ready" name="Starting"></value>
   <value id="Running" name="Running"></value>
   <value id="WMError" name="Watermarking error"></value>
   <value id="SyncError" name="Synchronization error"></value>
   <value id="NotUsed" name="Not used"></value>
   <value id="Underrun" name="Underrun (audio not watermarked)"></value>
   <value id="InvalidOutput" name="Invalid Output"></value>
  </scale>
  <scale mode="enum" id="bs1770_vutype">
   <value id="Momentary" name="Momentary"></value>
   <value id="ShortTerm" name="Short-Term"></value>
   <value id="LongTerm" name="Long-Term"></value>
  </scale>
 </scales>
 <structs>
  <struct id="show">
   <var id="channelname" scale="on" default="true"></var>
  </struct>
  <struct id="peakhold">
   <var id="hold" scale="dB"></var>
   <var id="pk" scale="dB"></var>
  </struct>
  <struct id="peakhold_stereo">
   <var id="hold" channel="2" scale="dB"></var>
   <var id="pk" channel="2" scale="dB"></var>
  </struct>
  <struct id="vupeakhold_stereo">
   <var id="hold" channel="2" scale="dB"></var>
   <var id="pk" channel="2" scale="dB"></var>
   <var id="vu" channel="2" scale="dB"></var>
  </struct>
 </structs>
 <objects>
  <object id="tresil">
   <preset>
    <var id="on" scale="on" title="On/Off"></var>
    <var id="channelname" scale="string" title="Channel Name"></var>
   </preset>
   <vu>
    <var id="status" scale="tresil_status" title="Status"></var>
    <var id="error" scale="on"></var>
    <var id="display_error" scale="on"></var>
    <var id="cur_id" scale="channelid" title="ID"></var>
    <var id="cur_channel" scale="string" title="Channel"></var>
    <var id="channels_name" channel="dynamic" scale="string"></var>
    <var id="showstatus" scale="on"></var>
    <var id="show" struct="show"></var>
   </vu>
   <vupanel></vupanel>
   <workspace id="settings" flavor="default">
    <vu></vu>
    <item title="TRESIL Watermarking">
     <item title="Watermarking">
      <onoff var="on"></onoff>
      <combo var="channelname" showvar="show.channelname" listitemvar="channels_name"></combo>
     </item>
     <item title="Status">
      <metertext var="status"></metertext>
      <metertext var="cur_channel"></metertext>
      <metertext var="cur_id"></metertext>
     </item>
    </item>
   </workspace>
   <workspace id="process_id_dyn" flavor="workspace" bypassvar="on" statevar="status:display_error@Status" valuevar="cur_channel@Channel|cur_id@ID">
    <diagram title="TRESIL" row="true">
     <metertext var="status" varerror="display_error"></metertext>
     <metertext var="cur_channel"></metertext>
    </diagram>
    <vu></vu>
    <config mode="Basic">
     <row title="Watermarking">
      <combo var="channelname" showvar="show.channelname" listitemvar="channels_name"></combo>
     </row>
    </config>
   </workspace>
  </object>
 </objects>
 <preset></preset>
 <settings>
  <object id="wm" object="tresil" title="TRESIL Watermarking"></object>
 </settings>
 <statusbar>
  <metertext var="status" object_path="vu.settings.wm" showvar="/vu.settings.wm.showstatus" title="TRESIL" varerror="/vu.settings.wm.display_error"></metertext>
  <metertext var="cur_channel" object_path="vu.settings.wm" title="TRESIL ID"></metertext>
 </statusbar>
 <vutable></vutable>
 <channelbar></channelbar>
 <options></options>
</process>)xml";

}  // namespace

// Returns a pointer to static, zero-terminated text, so it stays valid for the life of the module,
// is the same on each call and must not be freed. No work is done and nothing can fail, which is
// why noexcept holds. The text is a raw string, so its line breaks and leading blanks are part of
// what the caller gets, and indenting it to match the code would change the result. Status numbers
// count from 0 in the order of the tresil_status values: CreateFail is 7, Running is 12 and
// InvalidOutput is 17. A value inserted in the middle would shift the names of those after it.
const char* GetProcessDescriptionXML() noexcept {
    return kDescription;
}

}  // namespace watermark
