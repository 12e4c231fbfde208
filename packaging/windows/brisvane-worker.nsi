; The Windows installer: brisvane-worker-setup.exe, for the current user only (no
; administrator rights): the programs in %LOCALAPPDATA%\Programs\Brisvane, a Start-menu entry,
; the uninstaller registered under the user's key, and the licences of the fonts the page
; embeds. Built by scripts/windows-installer.sh, which stages the files and passes:
;   /DVERSION=<version> /DSTAGE=<staged folder> /DMAINEXE=<program of the shortcut>
;   /DOUTFILE=<setup path> /DFILES=<install list> /DUNFILES=<uninstall list>
; The worker's data (%APPDATA%\Brisvane: settings, pairing, history) is the user's and stays
; after an uninstall.
; A 64-bit installer, as the programs it installs.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Brisvane Worker"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrisvaneWorker"
; The start-with-Windows entry the worker writes (autostart package).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Brisvane Worker"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Brisvane"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

!include "MUI2.nsh"
!define MUI_ICON "${STAGE}\setup.ico"
!define MUI_UNICON "${STAGE}\setup.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${MAINEXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; French first: the worker's own default language.
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "0.0.0.0"
VIAddVersionKey /LANG=${LANG_FRENCH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_FRENCH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_FRENCH} "FileDescription" "Installation de ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_FRENCH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_FRENCH} "LegalCopyright" "Brisvane"

Section "Install"
  SetOutPath "$INSTDIR"
  ; A worker that runs keeps its file open: moved aside, it lets the new one in (the running
  ; worker goes on with the old version until it is started again).
  Delete "$INSTDIR\${MAINEXE}.old"
  IfFileExists "$INSTDIR\${MAINEXE}" 0 +2
    Rename "$INSTDIR\${MAINEXE}" "$INSTDIR\${MAINEXE}.old"
  !include "${FILES}"
  ; Gone at once unless that worker still runs.
  Delete "$INSTDIR\${MAINEXE}.old"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${MAINEXE}" "" "$INSTDIR\${MAINEXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Brisvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${MAINEXE}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; A worker that still runs holds its program file. It is asked to close (its tray's window
  ; takes the WM_CLOSE and the worker stops as from its menu) and given ten seconds.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM "${MAINEXE}"'
  Pop $0
  StrCpy $1 0
  waitWorker:
    Delete "$INSTDIR\${MAINEXE}"
    IfFileExists "$INSTDIR\${MAINEXE}" 0 workerGone
    IntOp $1 $1 + 1
    IntCmp $1 50 workerGone
    Sleep 200
    Goto waitWorker
  workerGone:

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The start-with-Windows entry would point at a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Only what the installer and the self-update put here: the folder may hold the user's
  ; own files.
  !include "${UNFILES}"
  Delete "$INSTDIR\${MAINEXE}.old"
  Delete "$INSTDIR\${MAINEXE}.new"
  Delete "$INSTDIR\${MAINEXE}.failed"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\licences"
  RMDir "$INSTDIR"
SectionEnd
