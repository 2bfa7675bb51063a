// Page texts in the user's language. Keys are the English texts; an element marked
// data-translate="Key" shows the key's translation, and data-translate-placeholder, -title and
// -aria-label do the same for those attributes. A key without a translation shows as written.

export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
];

export const DICTIONARY = {
  de: {
    // Navigation and common words
    'Dashboard': 'Übersicht',
    'System': 'System',
    'Network': 'Netzwerk',
    'Cellular': 'Mobilfunk',
    'Users': 'Benutzer',
    'Language': 'Sprache',
    'Menu': 'Menü',
    'Sign out': 'Abmelden',
    'Sign-out failed': 'Abmelden fehlgeschlagen',
    'Close': 'Schließen',
    'Skip to content': 'Zum Inhalt springen',
    'Loading...': 'Wird geladen...',
    'Save': 'Speichern',
    'Cancel': 'Abbrechen',
    'Delete': 'Löschen',
    'Rename': 'Umbenennen',
    'Create': 'Anlegen',
    'Refresh': 'Aktualisieren',
    'Actions': 'Aktionen',
    'Name': 'Name',
    'Yes': 'Ja',
    'No': 'Nein',
    'Enabled': 'Aktiviert',
    'Disabled': 'Deaktiviert',
    'Connected': 'Verbunden',
    'Disconnected': 'Getrennt',
    'Unknown': 'Unbekannt',
    'Saved': 'Gespeichert',
    'read-only': 'schreibgeschützt',
    'New': 'Neu',
    'The device does not answer': 'Das Gerät antwortet nicht',
    'Could not load your permissions': 'Berechtigungen konnten nicht geladen werden',
    'Could not change the language': 'Sprache konnte nicht geändert werden',
    'You do not have access to this page.': 'Sie haben keinen Zugriff auf diese Seite.',
    'The device is busy. Please try again in a moment.': 'Das Gerät ist ausgelastet. Bitte versuchen Sie es gleich noch einmal.',
    // Words of the server: states and fallbacks shown as they come
    'up': 'aktiv',
    'down': 'inaktiv',
    'N/A': 'k. A.',
    'Unknown CPU': 'Unbekannter Prozessor',
    'Unknown RAM': 'Unbekannter Arbeitsspeicher',
    'Unknown Disk': 'Unbekannter Datenträger',
    'routable': 'routingfähig',
    'configured': 'konfiguriert',
    'configuring': 'wird konfiguriert',
    'degraded': 'eingeschränkt',
    'carrier': 'Träger',
    'no-carrier': 'kein Träger',
    'dormant': 'ruhend',
    'off': 'aus',
    'unmanaged': 'nicht verwaltet',
    'failed': 'fehlgeschlagen',
    'Static': 'Statisch',
    // Errors of the server that the pages show
    'Rate limit exceeded': 'Zu viele Anfragen',
    'Access denied': 'Zugriff verweigert',
    'authentication required': 'Anmeldung erforderlich',
    'not authenticated': 'Nicht angemeldet',
    'permission check failed': 'Berechtigungsprüfung fehlgeschlagen',
    'API not available in this version': 'In dieser Version nicht verfügbar',
    'Module not available in this version': 'Modul in dieser Version nicht verfügbar',
    'Invalid request': 'Ungültige Anfrage',
    'invalid request': 'Ungültige Anfrage',
    'Database error': 'Datenbankfehler',
    'database error': 'Datenbankfehler',
    'Missing required fields': 'Pflichtfelder fehlen',
    'User creation failed': 'Benutzer konnte nicht angelegt werden',
    'Cannot disable yourself': 'Sie können sich nicht selbst deaktivieren',
    'Failed to update language': 'Sprache konnte nicht gespeichert werden',
    'Failed to get system errors': 'Systemfehler konnten nicht gelesen werden',
    'Failed to get login attempts': 'Anmeldeversuche konnten nicht gelesen werden',
    'failed to get cellular status': 'Mobilfunkstatus konnte nicht gelesen werden',
    'failed to get GPS data': 'GPS-Daten konnten nicht gelesen werden',
    'failed to create snapshot': 'Snapshot konnte nicht erstellt werden',
    'failed to reboot system': 'Neustart fehlgeschlagen',
    'insufficient permissions to delete APN': 'Keine Berechtigung zum Löschen des Zugangspunkts',

    // Dashboard
    'No cards on your dashboard. Use Customize to add some.': 'Keine Karten auf Ihrer Übersicht. Über „Anpassen“ können Sie welche hinzufügen.',
    'Customize': 'Anpassen',
    'Add card': 'Karte hinzufügen',
    'Card to add': 'Hinzuzufügende Karte',
    'Save layout': 'Anordnung speichern',
    'Layout saved': 'Anordnung gespeichert',
    'Could not save the layout': 'Anordnung konnte nicht gespeichert werden',
    'Could not load the card list': 'Kartenliste konnte nicht geladen werden',
    'Could not load your layout': 'Ihre Anordnung konnte nicht geladen werden',
    'Move up': 'Nach vorn',
    'Move down': 'Nach hinten',
    'Remove card': 'Karte entfernen',
    'Reset to the default cards?': 'Auf die Standardkarten zurücksetzen?',
    'The layout could not be loaded; reload the page to change it.': 'Die Anordnung konnte nicht geladen werden; laden Sie die Seite neu, um sie zu ändern.',
    'This card has no data source': 'Diese Karte hat keine Datenquelle',
    'Recent Errors': 'Letzte Fehler',
    'Recent Login Attempts': 'Letzte Anmeldeversuche',
    'Cellular Status': 'Mobilfunkstatus',
    'GPS Location': 'GPS-Position',
    'Network Interfaces': 'Netzwerkschnittstellen',
    'WiFi Status': 'WLAN-Status',
    'CPU Usage': 'CPU-Auslastung',
    'Memory Usage': 'Speicherauslastung',
    'Disk Usage': 'Datenträgerbelegung',
    'System Stats': 'Systemwerte',
    'System Details': 'Systemdetails',
    'Log Snapshot': 'Protokoll-Snapshot',
    'System Logs': 'Systemprotokolle',
    'Download Snapshot': 'Snapshot herunterladen',
    'Creating snapshot, please wait...': 'Snapshot wird erstellt, bitte warten...',
    'Snapshot downloaded': 'Snapshot heruntergeladen',
    'Snapshot failed': 'Snapshot fehlgeschlagen',
    'No sign-in attempts': 'Keine Anmeldeversuche',
    'No active interfaces': 'Keine aktiven Schnittstellen',
    'No recent errors': 'Keine aktuellen Fehler',
    'Successful': 'Erfolgreich',
    'Failed': 'Fehlgeschlagen',
    'Position': 'Position',
    'Fix': 'Fix',
    'No fix': 'Kein Fix',
    'Satellites': 'Satelliten',
    'No position yet': 'Noch keine Position',
    'Latitude': 'Breitengrad',
    'Longitude': 'Längengrad',
    'Last update': 'Letzte Aktualisierung',
    'CPU': 'CPU',
    'Memory': 'Arbeitsspeicher',
    'Disk': 'Datenträger',
    'Processor': 'Prozessor',
    'Installed memory': 'Installierter Speicher',
    'Disk space': 'Speicherplatz',
    'Load average': 'Durchschnittslast',
    'Temperature': 'Temperatur',
    'Uptime': 'Laufzeit',
    'Updated': 'Aktualisiert',
    'Serial number': 'Seriennummer',
    'Machine': 'Gerät',
    'Firmware': 'Firmware',
    'Date and time (UTC)': 'Datum und Uhrzeit (UTC)',

    // System page
    'Statistics': 'Statistik',
    'Details': 'Details',
    'Diagnostic snapshot': 'Diagnose-Snapshot',
    'Packs the logs and system information into an archive and downloads it.': 'Packt Protokolle und Systeminformationen in ein Archiv und lädt es herunter.',
    'Reboot': 'Neustart',
    'Reboot the device': 'Gerät neu starten',
    'Reboot the device now? Every connection is interrupted.': 'Gerät jetzt neu starten? Alle Verbindungen werden unterbrochen.',
    'System reboot initiated': 'Systemneustart eingeleitet',
    'CPU usage': 'CPU-Auslastung',
    'Memory usage': 'Speicherauslastung',
    'Disk usage': 'Datenträgerbelegung',

    // Users page
    'Accounts': 'Konten',
    'User name': 'Benutzername',
    'Password': 'Passwort',
    'Role': 'Rolle',
    'Status': 'Status',
    'Active': 'Aktiv',
    'Create account': 'Konto anlegen',
    'Account created': 'Konto angelegt',
    'Account deleted': 'Konto gelöscht',
    'Account updated': 'Konto geändert',
    'Enable': 'Aktivieren',
    'Disable': 'Deaktivieren',
    'you': 'Sie',
    'Delete the account?': 'Konto löschen?',
    'No accounts': 'Keine Konten',
    'Choose a role': 'Rolle wählen',

    // Cellular page
    'Modem': 'Modem',
    'Modem service': 'Modemdienst',
    'Operator': 'Netzbetreiber',
    'Signal': 'Signal',
    'Technology': 'Technologie',
    'Interfaces': 'Schnittstellen',
    'Interface': 'Schnittstelle',
    'Addresses': 'Adressen',
    'APN in use': 'Verwendeter APN',
    'No cellular interfaces': 'Keine Mobilfunkschnittstellen',
    'No modem detected': 'Kein Modem erkannt',
    'Set up': 'Aktivieren',
    'Set down': 'Deaktivieren',
    'Access point names': 'Zugangspunkte (APN)',
    'Operator code': 'Betreiberkennung',
    'Rights': 'Rechte',
    'view': 'ansehen',
    'edit': 'bearbeiten',
    'delete': 'löschen',
    'Open': 'Öffnen',
    'No access point names': 'Keine Zugangspunkte',
    'Select an access point name to see and edit it.': 'Wählen Sie einen Zugangspunkt zum Ansehen und Bearbeiten.',
    'Country': 'Land',
    'DNS server 1': 'DNS-Server 1',
    'DNS server 2': 'DNS-Server 2',
    'Save settings': 'Einstellungen speichern',
    'Settings saved': 'Einstellungen gespeichert',
    'Entries': 'Einträge',
    'Description': 'Beschreibung',
    'APN': 'APN',
    'User': 'Benutzer',
    'Add entry': 'Eintrag hinzufügen',
    'Save entries': 'Einträge speichern',
    'Entries saved': 'Einträge gespeichert',
    'Remove entry': 'Eintrag entfernen',
    'yours': 'Ihrer',
    'No entries': 'Keine Einträge',
    'You may not change the settings of this access point name.': 'Sie dürfen die Einstellungen dieses Zugangspunkts nicht ändern.',
    'New access point name': 'Neuer Zugangspunkt',
    'PLMN code': 'PLMN-Kennung',
    'Parent (for a sub-APN)': 'Übergeordnet (für einen Unter-APN)',
    'none (top level)': 'keiner (oberste Ebene)',
    'Access point name created': 'Zugangspunkt angelegt',
    'Delete access point name': 'Zugangspunkt löschen',
    'Delete this access point name?': 'Diesen Zugangspunkt löschen?',
    'Access point name deleted': 'Zugangspunkt gelöscht',
    'The operator code is made of 5 or 6 digits.': 'Die Betreiberkennung besteht aus 5 oder 6 Ziffern.',
    'Please fill in the required fields.': 'Bitte die Pflichtfelder ausfüllen.',

    // Network page
    'State': 'Zustand',
    'Address': 'Adresse',
    'MAC address': 'MAC-Adresse',
    'Received': 'Empfangen',
    'Sent': 'Gesendet',
    'Addressing': 'Adressierung',
    'DHCP': 'DHCP',
    'Static': 'Statisch',
    'Up': 'Ein',
    'Down': 'Aus',
    'Configure': 'Konfigurieren',
    'Configure addressing': 'Adressierung konfigurieren',
    'Use DHCP': 'DHCP verwenden',
    'Static address (with prefix, e.g. 192.168.1.10/24)': 'Statische Adresse (mit Präfix, z. B. 192.168.1.10/24)',
    'e.g. 192.168.1.10/24': 'z. B. 192.168.1.10/24',
    'Addressing saved': 'Adressierung gespeichert',
    'Interface set up': 'Schnittstelle eingeschaltet',
    'Interface set down': 'Schnittstelle ausgeschaltet',
    'No interfaces': 'Keine Schnittstellen',
    'Ethernet': 'Ethernet',
    'WiFi': 'WLAN',
    'Reload networkd': 'networkd neu laden',
    'networkd reloaded': 'networkd neu geladen',
    'Configuration files': 'Konfigurationsdateien',
    'Priority': 'Priorität',
    'File name': 'Dateiname',
    'New file': 'Neue Datei',
    'Content': 'Inhalt',
    'No configuration files': 'Keine Konfigurationsdateien',
    'File saved': 'Datei gespeichert',
    'File created': 'Datei angelegt',
    'File deleted': 'Datei gelöscht',
    'File renamed': 'Datei umbenannt',
    'Delete this file?': 'Diese Datei löschen?',
    'New file name': 'Neuer Dateiname',
    'A file name ends in .network and holds no slash.': 'Ein Dateiname endet auf .network und enthält keinen Schrägstrich.',
    'Changes take effect after networkd is reloaded.': 'Änderungen wirken nach dem Neuladen von networkd.',

    // Wi-Fi page
    'Station': 'Station',
    'Networks nearby': 'Netze in der Nähe',
    'Scan': 'Suchen',
    'Scanning...': 'Suche läuft...',
    'Scan to list the networks in range.': 'Mit „Suchen“ werden die Netze in Reichweite aufgelistet.',
    'No Wi-Fi hardware detected': 'Keine WLAN-Hardware erkannt',
    'No networks found': 'Keine Netze gefunden',
    'Secured': 'Verschlüsselt',
    'Radio': 'Funk',
    'Band': 'Frequenzband',
    'Set up networkd for WiFi': 'networkd für WLAN einrichten',
    'Connect': 'Verbinden',
    'Connect to a network': 'Mit einem Netz verbinden',
    'Access points': 'Zugangspunkte',
    'Inactive': 'Inaktiv',
    'Clients': 'Clients',
    'Channel': 'Kanal',
    'Save and start': 'Speichern und starten',
    'Stop': 'Stoppen',

    // Logs page
    'Logs': 'Protokolle',
    'Log files': 'Protokolldateien',
    'Lines': 'Zeilen',
    'all': 'alle',
    'No files': 'Keine Dateien',
    'Download': 'Herunterladen',

    // Network changes waiting for confirmation (banner of the network, Ethernet and Wi-Fi pages)
    'This network change is undone in {n} s unless you keep it.': 'Diese Netzwerkänderung wird in {n} s rückgängig gemacht, wenn Sie sie nicht behalten.',
    'Keep this change': 'Diese Änderung behalten',
    'Undo now': 'Jetzt rückgängig machen',
    'Change kept': 'Änderung behalten',
    'Change undone': 'Änderung rückgängig gemacht',
    'The network change was undone.': 'Die Netzwerkänderung wurde rückgängig gemacht.',
    'The change is no longer pending.': 'Die Änderung wartet nicht mehr auf Bestätigung.',
    'The device does not answer at this address. It will undo the change in {n} seconds unless you keep it from its new address:': 'Das Gerät antwortet unter dieser Adresse nicht. Es macht die Änderung in {n} Sekunden rückgängig, wenn Sie sie nicht unter seiner neuen Adresse behalten:',
    'The device cannot be reached. It will undo the change in {n} seconds.': 'Das Gerät ist nicht erreichbar. Es macht die Änderung in {n} Sekunden rückgängig.',
  },
};

let language = 'en';

export function setLanguage(code) {
  language = DICTIONARY[code] ? code : 'en';
  document.documentElement.lang = language;
}

export function currentLanguage() {
  return language;
}

export function translate(key) {
  if (language === 'en') return key;
  return DICTIONARY[language]?.[key] ?? key;
}

const ATTRIBUTES = ['placeholder', 'title', 'aria-label'];

export function translateAll(root) {
  for (const node of root.querySelectorAll('[data-translate]')) {
    node.textContent = translate(node.getAttribute('data-translate'));
  }
  for (const attr of ATTRIBUTES) {
    for (const node of root.querySelectorAll(`[data-translate-${attr}]`)) {
      node.setAttribute(attr, translate(node.getAttribute(`data-translate-${attr}`)));
    }
  }
}

// Words of the server inside a card's fragment ("Disconnected", "Cellular"): a text that is a key
// of the dictionary is shown translated.
export function translateKnown(root) {
  if (language === 'en') return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const key = node.nodeValue.trim();
    const text = DICTIONARY[language][key];
    if (key && text) node.nodeValue = node.nodeValue.replace(key, text);
  }
}
