// This client's version, sent to VerifyVersion; the settings key webClientVersion names the
// version the server expects. Raise it with every change to the files in static/.
export const clientVersion = '1.0.0';
