; The Windows installer (NSIS, 64-bit): the programs to Program Files, the default configuration to the
; data folder (kept on an upgrade), the service registered (started only once the configuration names
; a real LiDAR), Start-menu entries, an uninstaller that leaves configuration and data.
; makensis -DVERSION=<x.y.z> -DSTAGE=<folder with the programs, config\ and README.txt>
;          -DOUTFILE=<setup.exe> -DPLACEHOLDER_IP=<the shipped radar.ip> installer.nsi
; Silent: setup.exe /S (install or upgrade), "<install folder>\uninstall.exe" /S (remove).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include StrFunc.nsh
${StrStr}

!define SERVICE "pavo2-measure"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\pavo2-measure"

Name "pavo2-measure ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\pavo2-measure"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "pavo2-measure"
VIAddVersionKey "FileDescription" "pavo2-measure ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "pavo2-measure"
VIAddVersionKey "LegalCopyright" ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var DATA

; True ($0 = 1) when the configuration still holds the shipped placeholder LiDAR address.
Function config_has_placeholder
  StrCpy $0 0
  ClearErrors
  FileOpen $1 "$DATA\config\config" r
  ${If} ${Errors}
    StrCpy $0 1
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $1 $2
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    ${StrStr} $3 $2 '"${PLACEHOLDER_IP}"'
    ${If} $3 != ""
      StrCpy $0 1
      ${ExitDo}
    ${EndIf}
  ${Loop}
  FileClose $1
FunctionEnd

Section "pavo2-measure"
  SetShellVarContext all
  SetRegView 64
  StrCpy $DATA "$APPDATA\pavo2-measure"
  ; An upgrade: the running service stops in order and is registered again with the new program.
  ${If} ${FileExists} "$INSTDIR\pavo2-measure.exe"
    ExecWait '"$INSTDIR\pavo2-measure.exe" --remove-service'
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\pavo2-measure.exe"
  File "${STAGE}\pavo2-analyze.exe"
  File "${STAGE}\pavo2-sim.exe"
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\config-default"
  File "${STAGE}\config\config"
  File "${STAGE}\config\speed.txt.example"
  ; The configuration lives in the data folder; one that is there already is the user's and stays.
  CreateDirectory "$DATA\config"
  CreateDirectory "$DATA\data"
  ${IfNot} ${FileExists} "$DATA\config\config"
    CopyFiles /SILENT "$INSTDIR\config-default\config" "$DATA\config\config"
  ${EndIf}
  ${IfNot} ${FileExists} "$DATA\config\speed.txt.example"
    CopyFiles /SILENT "$INSTDIR\config-default\speed.txt.example" "$DATA\config\speed.txt.example"
  ${EndIf}
  SetOutPath "$INSTDIR"

  ExecWait '"$INSTDIR\pavo2-measure.exe" --install-service' $0
  ${If} $0 != 0
    DetailPrint "service not registered (exit code $0)"
    SetErrorLevel 1
  ${Else}
    Call config_has_placeholder
    ${If} $0 == 0
      ExecWait '"$SYSDIR\sc.exe" start ${SERVICE}'
    ${Else}
      ; Not at boot either, until the LiDAR is configured: it would only fail and be restarted.
      ExecWait '"$SYSDIR\sc.exe" config ${SERVICE} start= demand'
      DetailPrint "set radar.ip in $DATA\config\config, then: sc config ${SERVICE} start= auto and sc start ${SERVICE}"
    ${EndIf}
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\pavo2-measure"
  WriteINIStr "$SMPROGRAMS\pavo2-measure\Status page.url" "InternetShortcut" "URL" "http://127.0.0.1:9602/"
  CreateShortcut "$SMPROGRAMS\pavo2-measure\Data folder.lnk" "$DATA\data"
  CreateShortcut "$SMPROGRAMS\pavo2-measure\Configuration.lnk" "$WINDIR\notepad.exe" '"$DATA\config\config"'
  CreateShortcut "$SMPROGRAMS\pavo2-measure\README.lnk" "$INSTDIR\README.txt"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "pavo2-measure"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "pavo2-measure"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ExecWait '"$INSTDIR\pavo2-measure.exe" --remove-service'
  Delete "$INSTDIR\pavo2-measure.exe"
  Delete "$INSTDIR\pavo2-analyze.exe"
  Delete "$INSTDIR\pavo2-sim.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\config-default\config"
  Delete "$INSTDIR\config-default\speed.txt.example"
  RMDir "$INSTDIR\config-default"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\pavo2-measure\Status page.url"
  Delete "$SMPROGRAMS\pavo2-measure\Data folder.lnk"
  Delete "$SMPROGRAMS\pavo2-measure\Configuration.lnk"
  Delete "$SMPROGRAMS\pavo2-measure\README.lnk"
  RMDir "$SMPROGRAMS\pavo2-measure"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The configuration and the data (in the data folder) stay.
SectionEnd
