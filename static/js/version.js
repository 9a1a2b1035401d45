// This client's version, sent to VerifyVersion; the settings key webClientVersion names the
// version the server expects. Raised together with it when a changed client is deployed.
export const clientVersion = '1.0.0';
